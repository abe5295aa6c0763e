// Charset names as browsers know them: the labels of the WHATWG Encoding
// Standard for the pages valtro has.
#pragma once

#include <string_view>

// The label of the shipped user's page (MacCyrillic).
constexpr std::string_view DEFAULT_USER_CHARSET_LABEL = "x-mac-cyrillic";

// A label that names no page valtro has.
constexpr int CODEPAGE_UNKNOWN = -1;

// The codepage_index a label names, in any letter case and with ASCII
// blanks around it ignored, or CODEPAGE_UNKNOWN. koi8-u and its labels are
// taken as KOI-8; user_label names the user's page unless it is one of the
// standard labels.
int codepage_from_label(std::string_view label, std::string_view user_label);
