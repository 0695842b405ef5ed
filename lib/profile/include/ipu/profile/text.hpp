#pragma once
// Text forms shared by the profile commands.

#include <string>
#include <string_view>

namespace ipu::profile {

// `text` in double quotes as a quoted literal: '"' and '\' get a backslash;
// tab, carriage return, line feed and NUL become \t \r \n \0; characters of
// the general categories control, format, private use and unassigned, line,
// paragraph and space separators other than the plain space, and
// grapheme-extending marks become \u{hex}; everything else is kept as is.
std::string quote_literal(std::string_view text);

// Appends `text` as a JSON string (quotes included).
void append_json_string(std::string& out, std::string_view text);

// A floating-point value in JSON: the shortest digits that read back to the
// same value, ".0" after whole numbers, exponent form (7.5e-7, 1.5e16) for
// magnitudes below 1e-5 or from 1e16 up.
std::string json_float(double value);

}  // namespace ipu::profile
