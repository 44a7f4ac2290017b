// Checks of the shipped English stop-word list.
#include <cctype>
#include <set>
#include <string>

#include "check.hpp"
#include "vmp/text/stop_words.hpp"

namespace {

void text_stop_words() {
  const auto& words = vmp::text::english_stop_words();
  const std::set<std::string> distinct(words.begin(), words.end());
  CHECK(!words.empty() && distinct.size() == words.size());
  // The explainer lowers each whitespace-split word before the lookup: an entry with a capital
  // or a space would never match.
  for (const std::string& word : words) {
    bool plain = !word.empty();
    for (unsigned char c : word) plain = plain && (std::islower(c) || c == '\'');
    CHECK(plain);
  }
  for (const char* word : {"the", "not", "don't", "you've"}) CHECK(distinct.count(word) == 1);
}

}  // namespace

int main() {
  text_stop_words();
  return vmp_check::report("text");
}
