/*
 * Builds the pages nginx serves and hands back the contents a test should expect from them. The
 * text and binary generators give the same bytes for the same arguments, so expected values need
 * no stored samples. write_peer_site fills the directories that the locations of the server block
 * refer to, and its result must stay in step with what it writes there.
 */
#include "tests/peers/peer_site.h"

#include <filesystem>
#include <random>

#include "tests/support/iconv_text.h"
#include "tests/support/valtro_process.h"

// nginx takes a request with a Via header as proxied and by default does not compress its answer;
// gzip_proxied any lifts that. /ssi/ sets no charset, which leaves the META tag as the page's only
// declaration.
const char* const peer_site_server_block =
    "    listen 127.0.0.1:@PORT@;\n"
    "    root @ROOT@;\n"
    "    keepalive_timeout 60s;\n"
    "    if_modified_since before;\n"
    "    location /declared/ { charset windows-1251; }\n"
    "    location /gzip/ { charset windows-1251; gzip on; gzip_min_length 1; gzip_proxied any; }\n"
    "    location /ssi/ { ssi on; }\n";

std::string cp1251_prose(std::size_t size) {
    static const std::string sentences = iconv_convert(
        "Съешь же ещё этих мягких французских булок, да выпей чаю. "
        "Широкая электрификация южных губерний даст мощный толчок подъёму сельского хозяйства. "
        "В чащах юга жил бы цитрус? Да, но фальшивый экземпляр! ЁЖИК И ЯЩЕРИЦА.\n",
        "UTF-8", "CP1251");
    std::string text;
    while (text.size() < size) text += sentences;
    // The cut is at exactly `size` bytes and may fall inside a word, but not inside a character,
    // as CP 1251 uses one byte for each.
    text.resize(size);
    return text;
}

std::string binary_bytes(std::size_t size, unsigned seed) {
    std::string bytes;
    // Counting from 0 to 255 first guarantees every byte value once `size` reaches 256; random
    // draws alone would not.
    for (int c = 0; c < 256 && bytes.size() < size; ++c) bytes += static_cast<char>(c);
    std::mt19937 pick(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    while (bytes.size() < size) bytes += static_cast<char>(byte(pick));
    return bytes;
}

namespace {

std::string html(const std::string& head, const std::string& body) {
    return "<html><head>" + head + "<title>test</title></head><body>\n" + body + "\n</body></html>\n";
}

}  // namespace

peer_site write_peer_site(const std::string& root) {
    namespace fs = std::filesystem;
    for (const char* dir : {"declared", "gzip", "ssi", "parts"}) fs::create_directories(root + "/" + dir);
    peer_site site;
    site.text = html("", cp1251_prose(9000));
    site.image = "\x89PNG\r\n\x1a\n" + binary_bytes(6000, 7);
    site.meta_tag = "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=windows-1251\">";
    // Two included parts make nginx send several chunks of different sizes.
    const std::string first = cp1251_prose(5000), second = cp1251_prose(23000);
    const std::string middle = cp1251_prose(700);
    const std::string include_first = "<!--# include virtual=\"/parts/first.html\" -->";
    const std::string include_second = "<!--# include virtual=\"/parts/second.html\" -->";
    // This is the page after nginx has filled in the includes, while meta.html below holds the
    // directives. Both need the same order of first, middle and second, or the comparison fails.
    site.ssi_page = html(site.meta_tag, first + middle + second);
    write_file(root + "/declared/text.html", site.text);
    write_file(root + "/gzip/text.html", site.text);
    write_file(root + "/image.png", site.image);
    write_file(root + "/parts/first.html", first);
    write_file(root + "/parts/second.html", second);
    write_file(root + "/ssi/meta.html", html(site.meta_tag, include_first + middle + include_second));
    return site;
}
