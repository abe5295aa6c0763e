// Request text (a request line, a form body) converted from the client's
// page into the server's, UTF-8 on either side: raw bytes stay raw, %XX
// escapes stay escapes, and a character a browser sent as "&#N;" (or, in
// a form, escaped as "%26%23N%3B") becomes the server's own character.
#pragma once

#include "codepage/translation_tables.h"

struct request_pages {
    int client = 0;   // the page of raw bytes: the client's
    // The page the %XX escapes are in: the client's, or UTF-8 for a
    // request line whose escapes are UTF-8 whatever the client's page.
    int escapes = 0;
    int server = 0;   // the page converted into
    bool translate_hex = true;  // escapes are converted; off: they are plain bytes
    // A UTF-8 character of escapes goes to the server as it came (a link a
    // response carried so); for a client whose own page is single-byte.
    bool keep_utf8_escapes = false;
    const translation_tables* tables = nullptr;  // for a single-byte pair
};

// True when the %XX escapes of the text that stand for bytes above 127
// are all valid UTF-8 and at least one forms a multi-byte character.
bool escapes_are_utf8(const char* text, int length);

// Writes the converted text into out; -1 when it does not fit in
// capacity. Between single-byte pages every byte goes through the byte
// tables exactly as on the in-place path, only entities differ. A
// character the server's page lacks, and UTF-8 that is not valid, keep
// the bytes they came in.
int convert_request_text(const request_pages& pages, const char* text, int length, char* out, int capacity);
