/*
 * Checks an answer as raw bytes, head first and then the page, and gives false at the first
 * mismatch.
 */
#include "tests/support/status_page.h"

#include <cstdlib>

bool is_status_page(const std::string& body, int status) {
    const std::string title = "<title>" + std::to_string(status) + " ";
    return body.rfind("<html>", 0) == 0 && body.find(title) != std::string::npos &&
           body.size() > 8 && body.compare(body.size() - 8, 8, "</html>\n") == 0;
}

bool is_status_answer(const std::string& bytes, int status) {
    if (bytes.rfind("HTTP/1.1 " + std::to_string(status) + " ", 0) != 0) return false;
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    // Keeps the line end of the last header, so that every header can be matched between two line
    // ends.
    const std::string head = bytes.substr(0, end + 2);
    if (head.find("\r\nConnection: close\r\n") == std::string::npos) return false;
    if (head.find("\r\nContent-Type: text/html; charset=") == std::string::npos) return false;
    const std::size_t length_at = head.find("\r\nContent-Length: ");
    if (length_at == std::string::npos) return false;
    const std::string body = bytes.substr(end + 4);
    // 18 is the length of the searched text with its leading line end. Missing or surplus body
    // bytes both make the lengths differ.
    if (std::strtoul(head.c_str() + length_at + 18, nullptr, 10) != body.size()) return false;
    return is_status_page(body, status);
}
