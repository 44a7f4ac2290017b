// The NLTK English stop-word list (corpus "stopwords", file "english"), in the
// corpus's order.
#include "vmp/text/stop_words.hpp"

namespace vmp {
namespace text {

// Returns the same list on every call, read-only, so callers share one copy instead of each
// building their own.
const std::vector<std::string>& english_stop_words() {
  // As a function-local static, the list is built once, on the first call; since C++11 that first
  // build is thread-safe, even if several threads call at once. Every entry is lowercase.
  // Contractions appear both whole, such as "don't", and as their pieces, such as "don" and "t".
  static const std::vector<std::string> words = {
      "a",          "about",    "above",    "after",   "again",      "against",   "ain",
      "all",        "am",       "an",       "and",     "any",        "are",       "aren",
      "aren't",     "as",       "at",       "be",      "because",    "been",      "before",
      "being",      "below",    "between",  "both",    "but",        "by",        "can",
      "couldn",     "couldn't", "d",        "did",     "didn",       "didn't",    "do",
      "does",       "doesn",    "doesn't",  "doing",   "don",        "don't",     "down",
      "during",     "each",     "few",      "for",     "from",       "further",   "had",
      "hadn",       "hadn't",   "has",      "hasn",    "hasn't",     "have",      "haven",
      "haven't",    "having",   "he",       "he'd",    "he'll",      "her",       "here",
      "hers",       "herself",  "he's",     "him",     "himself",    "his",       "how",
      "i",          "i'd",      "if",       "i'll",    "i'm",        "in",        "into",
      "is",         "isn",      "isn't",    "it",      "it'd",       "it'll",     "it's",
      "its",        "itself",   "i've",     "just",    "ll",         "m",         "ma",
      "me",         "mightn",   "mightn't", "more",    "most",       "mustn",     "mustn't",
      "my",         "myself",   "needn",    "needn't", "no",         "nor",       "not",
      "now",        "o",        "of",       "off",     "on",         "once",      "only",
      "or",         "other",    "our",      "ours",    "ourselves",  "out",       "over",
      "own",        "re",       "s",        "same",    "shan",       "shan't",    "she",
      "she'd",      "she'll",   "she's",    "should",  "shouldn",    "shouldn't", "should've",
      "so",         "some",     "such",     "t",       "than",       "that",      "that'll",
      "the",        "their",    "theirs",   "them",    "themselves", "then",      "there",
      "these",      "they",     "they'd",   "they'll", "they're",    "they've",   "this",
      "those",      "through",  "to",       "too",     "under",      "until",     "up",
      "ve",         "very",     "was",      "wasn",    "wasn't",     "we",        "we'd",
      "we'll",      "we're",    "were",     "weren",   "weren't",    "we've",     "what",
      "when",       "where",    "which",    "while",   "who",        "whom",      "why",
      "will",       "with",     "won",      "won't",   "wouldn",     "wouldn't",  "y",
      "you",        "you'd",    "you'll",   "your",    "you're",     "yours",     "yourself",
      "yourselves", "you've"};
  // The static lives until the program ends, so the returned reference stays valid. Callers must
  // not hold it past static destruction.
  return words;
}

}  // namespace text
}  // namespace vmp
