// The NLTK English stop-word list, shipped with the library so nothing is
// downloaded at run time.
#pragma once

#include <string>
#include <vector>

namespace vmp {
namespace text {

// The words in the corpus's order.
const std::vector<std::string>& english_stop_words();

}  // namespace text
}  // namespace vmp
