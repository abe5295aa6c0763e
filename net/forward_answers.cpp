/*
 * Builds whole HTTP/1.0 responses as strings, for the cases where the relay answers a browser
 * itself. Both public functions choose a status line, a media type and a body, and response()
 * joins them, so length and closing header are set in one place. Nothing here sends data or keeps
 * state.
 */
#include "net/forward_answers.h"

namespace {

struct status_reason {
    int status;
    const char* reason;
};

constexpr status_reason REASONS[] = {
    {400, "Bad Request"},           {403, "Forbidden"},       {405, "Method Not Allowed"},
    {411, "Length Required"},       {431, "Request Header Fields Too Large"},
    {502, "Bad Gateway"},           {503, "Service Unavailable"},
};

const char* reason_of(int status) {
    for (const status_reason& r : REASONS) {
        if (r.status == status) return r.reason;
    }
    // A status missing from the table still gives a usable status line: 504 would read "504
    // Error".
    return "Error";
}

// A detail names a site or an address a browser sent: never markup.
std::string escaped(std::string_view text) {
    // Quotes pass unchanged, so the result suits element text but not an attribute value.
    std::string out;
    for (char c : text) {
        if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '&') {
            out += "&amp;";
        } else if (static_cast<unsigned char>(c) >= 32) {
            // The cast keeps bytes from 0x80 up, which are negative where char is signed. Control
            // characters, CR and LF among them, are dropped.
            out += c;
        }
    }
    return out;
}

std::string response(const std::string& status_line, const char* type, const std::string& body) {
    return status_line + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

std::string forward_error_page(int status, std::string_view detail) {
    const std::string title = std::to_string(status) + " " + reason_of(status);
    const std::string body = "<HTML><HEAD><TITLE>" + title + "</TITLE></HEAD><BODY><H1>" + title + "</H1><P>" +
                             escaped(detail) + "</P></BODY></HTML>\r\n";
    std::string head = "HTTP/1.0 " + title;
    // HTTP requires Allow with a 405. No line end follows it here, because response() starts with
    // one.
    if (status == 405) head += "\r\nAllow: GET, HEAD, POST";
    return response(head, "text/html", body);
}

std::string proxy_auto_config(std::string_view relay) {
    // substring, not startsWith: the browsers this serves have the
    // scripting of their day.
    const std::string body = "function FindProxyForURL(url, host) {\r\n"
                             "    if (url.substring(0, 5) == \"http:\")\r\n"
                             "        return \"PROXY " + std::string(relay) + "\";\r\n"
                             "    return \"DIRECT\";\r\n"
                             "}\r\n";
    return response("HTTP/1.0 200 OK", "application/x-ns-proxy-autoconfig", body);
}
