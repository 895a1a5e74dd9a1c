#pragma once
// Localised texts by "strloc..." key from the app's string table
// (platform/foundation/string_table.h), which the data layers read too.
//
// Texts used as formats take printf-style conversions with the kit's extras:
// %d %i %ld %lld %u %lu %x (integers), %f %.Nf (numbers), %@ and %s (texts or
// any value), %% and positional arguments (%1$@). A conversion without an
// argument, or of an argument of another kind, never crashes: missing ones
// give the empty text and values are converted.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/foundation/json_fwd.h"

namespace ui {

using FormatArg = std::variant<std::int64_t, double, std::string>;

// The text for key; the key itself when no table has it.
std::string Localized(const std::string& key);
// The text for key; defaultValue when no table has it.
std::string LocalizedWithDefault(const std::string& key, const std::string& defaultValue);

std::string formatString(std::string_view format, const std::vector<FormatArg>& args);

namespace detail {
inline FormatArg toFormatArg(const std::string& s) { return s; }
inline FormatArg toFormatArg(std::string_view s) { return std::string(s); }
inline FormatArg toFormatArg(const char* s) { return std::string(s ? s : ""); }
inline FormatArg toFormatArg(double d) { return d; }
inline FormatArg toFormatArg(float d) { return double(d); }
template <class T>
    requires std::is_integral_v<T>
FormatArg toFormatArg(T v) {
    return static_cast<std::int64_t>(v);
}
}  // namespace detail

// The localised text of key used as a format with the arguments.
template <class... Args>
std::string LocalizedFormat(const std::string& key, Args&&... args) {
    return formatString(Localized(key), std::vector<FormatArg>{detail::toFormatArg(std::forward<Args>(args))...});
}

// Reloads the tables (after a change of the current locale).
void reloadStringTables();
// Replaces the tables with this one object (tests); null restores the files.
void setStringTableOverride(pf::Json table);

}  // namespace ui
