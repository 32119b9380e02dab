#include "web/app.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <optional>

#include "base/abort.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "web/compress.hpp"
#include "web/monitor.hpp"
#include "web/replies.hpp"
#include "web/request_log.hpp"
#include "web/runtime.hpp"
#include "web/static_files.hpp"

namespace web {
namespace {

// Every method the HTTP layer accepts, in the order an Allow header lists them.
constexpr std::array<std::string_view, 9> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

// The path as routes see it: trailing slashes do not count ("/" stays "/").
std::string_view route_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

bool has_method(const Route& route, std::string_view method) {
  for (const auto m : route.methods) {
    if (m == method) return true;
  }
  return false;
}

// The 404 text carries the path back to the client, so markup in it is
// escaped: the reply must never become a page a browser would run.
std::string not_found_text(const Context& c) {
  std::string text = "Cannot " + c.method + " ";
  base::append_html_escaped(text, c.path, "&#34;");
  return text;
}

base::Abort method_not_allowed(std::string allow) {
  return base::Abort{"Method Not Allowed", 405, {{"Allow", std::move(allow)}}};
}

// The index of the route this request reaches, when it is an API route.
std::optional<std::size_t> find_route_index(const App& app, const Context& c) {
  const std::string_view path = route_path(c.path);
  for (std::size_t i = 0; i < app.routes.size(); ++i) {
    const Route& route = app.routes[i];
    if (base::iequals(route_path(route.path), path) && has_method(route, c.method)) return i;
  }
  return std::nullopt;
}

void run_route(const Route& route, Context& c, const Handler* instead) {
  if (route.guard && !route.guard(c)) return;
  (instead != nullptr ? *instead : route.handler)(c);
}

// A route that answers GET, static files, the monitoring page, then the API
// routes. An error comes back as a value; handlers and guards may also throw
// base::Abort.
std::optional<base::Abort> run_routes(Runtime& web, const App& app, Context& c,
                                      const Handler* instead) {
  if (c.method == "GET" || c.method == "HEAD") {
    if (const auto index = c.method == "GET" ? find_route_index(app, c) : std::nullopt) {
      c.answered_by = static_cast<int>(*index);
      run_route(app.routes[*index], c, instead);
      return std::nullopt;
    }
    if (serve_static(web.files, c, web.pages.c_str())) {
      c.answered_by = kAnsweredByStatic;
      return std::nullopt;
    }
  }
  // A static miss leaves a clean reply for the routes after it.
  c.status = 200;
  c.content_type.clear();
  c.reply_body.clear();
  c.reply_headers.clear();
  c.reply_file.reset();

  const std::string_view path = route_path(c.path);
  if (base::iequals(path, "/dashboard")) {
    if (app.dashboard_for && !app.dashboard_for(c)) return not_found(c);
    c.answered_by = kAnsweredByDashboard;
    if (c.method != "GET") return method_not_allowed("GET");
    dashboard(web.monitor, c);
    return std::nullopt;
  }

  std::array<bool, kMethods.size()> allowed{};
  bool path_known = false;
  for (std::size_t index = 0; index < app.routes.size(); ++index) {
    const Route& route = app.routes[index];
    if (!base::iequals(route_path(route.path), path)) continue;
    c.answered_by = static_cast<int>(index);
    if (has_method(route, c.method)) {
      run_route(route, c, instead);
      return std::nullopt;
    }
    path_known = true;
    for (std::size_t i = 0; i < kMethods.size(); ++i) {
      if (has_method(route, kMethods[i])) allowed[i] = true;
    }
  }
  if (!path_known) return not_found(c);
  std::string allow;
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (!allowed[i]) continue;
    if (!allow.empty()) allow += ", ";
    allow += kMethods[i];
  }
  return method_not_allowed(std::move(allow));
}

// Recovery around compression around the routes: any failure below becomes
// an error value, and the process serves on.
std::optional<base::Abort> recover(Runtime& web, const App& app, Context& c,
                                   const Handler* instead) {
  try {
    if (auto error = run_routes(web, app, c, instead)) return error;
    if (c.failure) return base::Abort{std::move(*c.failure)};
    compress_reply(c);
    return std::nullopt;
  } catch (base::Abort& abort) {
    return std::move(abort);
  } catch (const std::exception& e) {
    return base::Abort{e.what(), 500};
  } catch (...) {
    return base::Abort{"unknown failure", 500};
  }
}

// The application's error handler: the error's status and text, plain text;
// a 500's text as `hidden` says (web/replies.hpp), its reference the
// request's id when it has one. The text for the log.
std::string error_reply(Context& c, base::Abort& error, bool hidden) {
  std::string logged;
  if (error.status == 500) {
    auto text = unexpected_failure(std::move(error.text), hidden, c.request_id);
    error.text = std::move(text.reply);
    logged = std::move(text.logged);
  } else {
    logged = error.text;
  }
  c.status = error.status;
  c.content_type = kPlainText;
  c.reply_body = error.text;
  c.reply_headers = std::move(error.headers);
  c.reply_prefix.reset();
  c.prefix_coding = Encoding::none;
  c.reply_file.reset();
  return logged;
}

// The route this request reaches, when it is an API route.
const Route* find_route(const App& app, const Context& c) {
  const auto index = find_route_index(app, c);
  return index ? &app.routes[*index] : nullptr;
}

// The route label of what answered (as the counts name it).
std::string_view answered_route(const App& app, const Context& c) {
  if (c.answered_by >= 0) return app.routes[static_cast<std::size_t>(c.answered_by)].path;
  if (c.answered_by == kAnsweredByStatic) return "static";
  if (c.answered_by == kAnsweredByDashboard) return "dashboard";
  return "unknown";
}

void write_log_line(Runtime& web, const App& app, const Context& c, std::chrono::nanoseconds took,
                    const std::optional<std::string>& error) {
  const bool failed = error.has_value() || c.status >= 500;
  if (!failed && c.status < 400 && c.answered_by >= 0 &&
      app.routes[static_cast<std::size_t>(c.answered_by)].quiet) {
    return;
  }
  if (web.json_logs) {
    JsonLogFields fields;
    fields.route = answered_route(app, c);
    fields.status = c.status;
    fields.took = took;
    const std::string client = app.client_of ? app.client_of(c) : c.peer_ip;
    fields.client = client;
    fields.method = c.method;
    fields.path = c.path;
    fields.request_id = c.request_id;
    if (error) fields.error = *error;
    base::write_line(format_json_log_line(fields));
    return;
  }
  LogFields fields;
  const std::string time = web.clock.text();
  fields.time = time;
  fields.status = c.status;
  fields.took = took;
  fields.ip = c.peer_ip;
  fields.method = c.method;
  fields.path = c.path;
  fields.has_error = error.has_value();
  if (error) fields.error = *error;
  base::write_line(format_log_line(fields, log_path_width(app), web.log_colours));
}

void handle_with(Runtime& web, const App& app, Context& c, const Handler* instead) {
  c.prefix_memos = &web.memos;
  if (web.json_logs && c.request_id.empty()) c.request_id = request_id_of(app, c);
  std::optional<base::Abort> error = recover(web, app, c, instead);
  std::optional<std::string> logged_error;
  if (error) logged_error = error_reply(c, *error, web.hide_failure_texts);
  if (web.json_logs) c.set_reply_header("X-Request-Id", c.request_id);
  const auto took = std::chrono::steady_clock::now() - c.start;
  web.http.count(c, c.status, took);
  write_log_line(web, app, c, took, logged_error);
  web.monitor.count_request();
}

}  // namespace

void handle(Runtime& web, const App& app, Context& c) { handle_with(web, app, c, nullptr); }

void handle(Runtime& web, const App& app, Context& c, const Handler& instead) {
  handle_with(web, app, c, &instead);
}

std::optional<Pool> worker_pool(const App& app, const Context& c) {
  // A route that answers GET runs where it says; the rest of GET and HEAD
  // goes to static files first, which read the disk.
  const Route* route = find_route(app, c);
  if ((c.method == "GET" || c.method == "HEAD") && route == nullptr) {
    if (base::iequals(route_path(c.path), "/dashboard")) return std::nullopt;
    return Pool::Disk;
  }
  if (route != nullptr && route->runs == Runs::Blocking) return Pool::Store;
  return std::nullopt;
}

bool known_method(std::string_view method) {
  return std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end();
}

const LocalAnswer* find_local(const App& app, const Context& c) {
  if (c.method == "GET" || c.method == "HEAD") return nullptr;
  const Route* route = find_route(app, c);
  return route != nullptr && route->local ? &route->local : nullptr;
}

base::Abort not_found(const Context& c) { return base::Abort{not_found_text(c), 404}; }

std::string request_id_of(const App& app, const Context& c) {
  if (app.from_trusted_proxy && app.from_trusted_proxy(c)) {
    if (auto sent = valid_request_id(c.header("X-Request-Id")); !sent.empty()) return sent;
  }
  return new_request_id();
}

}  // namespace web
