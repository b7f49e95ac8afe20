#pragma once

// The load generator's command line after the mode word: `--key value` pairs and
// bare flags, each checked against the mode's known names. Owns the parsed words;
// built and read on the main thread only.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace zv::bench {

class TArguments {
 public:
  // Takes `--key value` pairs; the flags in `flags` take no value. Raises
  // std::invalid_argument on a word that is not an option of `known` or `flags`.
  TArguments(std::span<char*> words, std::initializer_list<std::string_view> known,
             std::initializer_list<std::string_view> flags);

  bool Has(const std::string& key) const { return Values.contains(key) || Flags.contains(key); }
  // Raise std::invalid_argument when the option is missing and has no fallback.
  std::string Text(const std::string& key) const;
  uint64_t Number(const std::string& key, std::optional<uint64_t> fallback = {}) const;

 private:
  std::map<std::string, std::string> Values;
  std::set<std::string> Flags;
};

}  // namespace zv::bench
