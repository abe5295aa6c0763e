// Where a forwarding relay sends a browser's request, whichever mode
// serves the client: the site and whether over TLS, the answers it gives
// itself, and the redirects to https it follows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/socket.h"
#include "stream/request/absolute_form.h"

constexpr std::size_t FORWARD_HEAD_LIMIT = 16384;  // a longer head is refused rather than held
constexpr std::uint16_t HTTP_PORT = 80;
constexpr std::uint16_t HTTPS_PORT = 443;

// Where one request goes: the site, and whether over TLS.
struct site_plan {
    std::string host;
    std::uint16_t port = HTTP_PORT;
    bool tls = false;
    // Plain HTTP handed to the upstream proxy (Proxy given): one relay
    // there serves every site.
    bool via_proxy = false;
    std::string key() const;
    std::string authority() const;
};

site_plan plain_plan(const forward_request& r);
// TLS first for a site remembered as HTTPS-only, or in always mode.
site_plan plan_for(const forward_request& r);
// The head as the planned site (or the upstream proxy) takes it.
std::string planned_head(std::string_view head, const forward_request& r, const site_plan& plan);
bool is_auto_config(const forward_request& r);
// The auto-config file, naming the relay by the Host the browser used.
std::string auto_config_answer(const forward_request& r);
// The first answer of a plain site is looked at before the browser sees
// it when the relay could follow a redirect to https and repeat the
// request (it has no body).
bool worth_probing(const forward_request& r, const site_plan& plan);
// The site redirected to its https page, either as it came or already led
// back to http by the relay: true with the TLS port.
bool upgrade_port(std::string_view head, const forward_request& r, std::uint16_t& tls_port);
// AllowFrom admits the client's address; a refusal is logged.
bool client_allowed(socket_t client);
