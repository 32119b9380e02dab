// The headers every page the server sends carries, so that a page cannot be
// framed, a reply is never read as another type than it says, no address
// leaks to other sites, and a page runs only the scripts and styles its own
// server gave it.
#pragma once

#include <string>
#include <string_view>

#include "web/context.hpp"

namespace web {

// nosniff and no-referrer: for every static reply.
void add_static_headers(Context& c);

// The static headers and a Content-Security-Policy for an HTML page of the
// console: scripts, styles, images, fonts and connections from this server
// only, nothing inline, no framing.
void add_console_page_headers(Context& c);

// The policy of a self-contained page: its inline <script> and <style>
// blocks allowed by their SHA-256, connections to this server only, nothing
// else. Computed from the page's text.
std::string inline_page_policy(std::string_view page);

}  // namespace web
