/*
 * Sorts the command-line words in one pass into options with a value and bare flags, and raises on
 * the first word that fits neither. The accessors then only look up what the constructor stored.
 */
#include "LoadOptions.h"

#include <algorithm>
#include <stdexcept>

namespace zv::bench {

TArguments::TArguments(std::span<char*> words, std::initializer_list<std::string_view> known,
                       std::initializer_list<std::string_view> flags) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (!word.starts_with("--")) throw std::invalid_argument("unexpected " + std::string(word));
    const std::string key(word.substr(2));
    const bool isFlag = std::find(flags.begin(), flags.end(), key) != flags.end();
    if (!isFlag && std::find(known.begin(), known.end(), key) == known.end()) {
      throw std::invalid_argument("unknown option --" + key);
    }
    if (isFlag) {
      Flags.insert(key);
    } else if (i + 1 < words.size()) {
      // The next word is taken as it stands, even if it starts with "--". An option given twice
      // keeps its last value.
      Values[key] = words[++i];
    } else {
      throw std::invalid_argument("--" + key + " needs a value");
    }
  }
}

std::string TArguments::Text(const std::string& key) const {
  const auto found = Values.find(key);
  if (found == Values.end()) throw std::invalid_argument("--" + key + " is required");
  return found->second;
}

uint64_t TArguments::Number(const std::string& key, std::optional<uint64_t> fallback) const {
  if (!Has(key)) {
    if (fallback) return *fallback;
    throw std::invalid_argument("--" + key + " is required");
  }
  // The fallback covers only a missing option: text that does not start with a number raises
  // instead.
  return std::stoull(Text(key));
}

}  // namespace zv::bench
