// Text helpers the agent's modules share: the blank set, trimming, byte
// classes, and prefix matches that hand back the rest.
#pragma once

#include <optional>
#include <string_view>

#include "quarryapi/qsl.h"

// White space as isspace has it in the C locale.
inline constexpr std::string_view zel_blanks = " \t\n\v\f\r";

inline bool
zel_is_blank(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

// s without its leading and trailing blanks.
inline std::string_view
zel_trim(std::string_view s)
{
	size_t b = s.find_first_not_of(zel_blanks);

	if (b == std::string_view::npos)
		return {};
	return s.substr(b, s.find_last_not_of(zel_blanks) - b + 1);
}

// A byte of a token: of a header's name, of a method.
constexpr bool
zel_is_tchar(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
	    (c >= '0' && c <= '9') ||
	    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

inline bool
zel_is_hex(char c)
{
	return QSL_HexDigit(c) >= 0;
}

inline char
zel_lower(char c)
{
	return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

// What follows prefix when s begins with it; nothing otherwise.
inline std::optional<std::string_view>
zel_after_prefix(std::string_view s, std::string_view prefix)
{
	if (!s.starts_with(prefix))
		return std::nullopt;
	return s.substr(prefix.size());
}

// The same ignoring ASCII case, for a prefix in lower case (a header name).
inline std::optional<std::string_view>
zel_after_prefix_icase(std::string_view s, std::string_view prefix)
{
	if (s.size() < prefix.size())
		return std::nullopt;
	for (size_t i = 0; i < prefix.size(); i++)
		if (zel_lower(s[i]) != prefix[i])
			return std::nullopt;
	return s.substr(prefix.size());
}
