#pragma once
// Typed values to and from their stored text, and element names from paths.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace storage::detail {

// Without leading and trailing blanks, tabs, CR and LF.
std::string_view TrimBlanks(std::string_view text);

// A decimal 32-bit integer with optional sign and surrounding blanks.
std::optional<int> IntegerFromText(std::string_view text);
// Words of `trueWords` / `falseWords` ("TRUE, YES, Y") in any case, then numbers
// (nonzero True); anything else False.
bool BooleanFromText(std::string_view text, std::string_view trueWords, std::string_view falseWords);
// The first word of a comma-separated list.
std::string FirstWord(std::string_view words);

// 20 uppercase hex digits: the 80-bit extended bytes in memory order.
std::string ExtendedToText(double value);
enum class ExtendedText { Value, KeepOld, Invalid };
// Hex digits two at a time (odd count: leading "0"); exactly 10 bytes are a value,
// any other count keeps the old value. Text with other characters is read as a
// decimal number ("." as separator); failing that it is Invalid.
ExtendedText ExtendedFromText(std::string_view text, double& value);

// The member by name in any case, else by decimal ordinal; nullopt for anything else.
std::optional<int> EnumerationFromText(std::string_view text, std::span<const char* const> names);

// Path "a\b\c" to element names: letters, digits, "-", ".", ":" and "_" stay, white
// space becomes `whiteSpace`, anything else `invalid`. Empty segments are dropped.
// Throws Exception for white space with an empty replacement, or a name that
// cannot start an element.
std::vector<std::string> ElementPath(std::string_view path, std::string_view invalid, std::string_view whiteSpace);

}  // namespace storage::detail
