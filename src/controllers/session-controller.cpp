/*
 * Serves the token check and the caller's own profile. Home binds the request, logs the caller's
 * identity and answers success; HomeLocal decides from a local cache read whether that same
 * handler can be used. Me joins the stored account with the rights that the access object grants
 * for this request.
 */
#include "controllers/session-controller.hpp"

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "entities/access-rules.hpp"
#include "entities/login-entities.hpp"
#include "helpers/binding.hpp"
#include "helpers/response.hpp"
#include "middleware/middleware.hpp"
#include "models/access-model.hpp"
#include "web/body.hpp"

namespace controllers {

web::Handler Home(const configs::Keymap& keymap) {
  return [&keymap](web::Context& c) {
    entities::Home req;
    auto fields = entities::fields(req);
    if (!helpers::bind_unchecked(c, fields)) return;

    base::log_line(middleware::CallerIdentity(c, keymap));
    helpers::reply_success(c, "null");
  };
}

web::LocalAnswer HomeLocal(const configs::Keymap& keymap, const models::CachedLists& lists,
                           const middleware::Access& access) {
  return [&lists, &access, home = Home(keymap)](web::Context& c, web::Done done) {
    const std::string_view keys[] = {access.LocalKey()};
    access.BeforeLocal(c);
    // One key is asked for, so front() below is its answer; the test of `read` must come first, as
    // an empty optional has no front(). A null handler passed to done means no local answer.
    redis::GetRedisLocal(lists.cache(), keys, c.start,
                         [&access, &c, home, done = std::move(done)](
                             std::optional<std::vector<redis::SharedCached>> read) {
                           if (!read || !access.KeepLocal(c, read->front())) return done(nullptr);
                           done(home);
                         });
  };
}

web::Handler Me(db::Pool& database, const configs::Keymap& keymap,
                const middleware::Access& access) {
  return [&database, &keymap, &access](web::Context& c) {
    const std::string caller = middleware::CallerName(c, keymap);
    const auto account = models::Fetch_accountGroup(database, caller);
    // A fault ends the request here; a lookup that merely found no account goes on, with the
    // caller's name and a null group.
    if (!account) return helpers::ReplyFault(c, account.fault());
    base::json::Writer w;
    w.begin_object();
    w.key("username");
    w.string(*account ? (*account)->username : caller);
    w.key("group");
    if (*account) {
      w.string((*account)->group);
    } else {
      w.null();
    }
    w.key("rules");
    w.begin_array();
    // Rule keys come out in table order, and those not granted are left out.
    for (const auto& [key, right] : entities::kRuleKeys) {
      if (access.CallerMay(c, right)) w.string(key);
    }
    w.end_array();
    w.key("monitor");
    w.raw(access.SeesDashboard(c) ? "true" : "false");
    w.end_object();
    helpers::reply_success(c, std::move(w.out));
  };
}

}  // namespace controllers
