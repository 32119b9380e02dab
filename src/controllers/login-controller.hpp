// The sign-in route's handler, built with the parts it uses, which must
// outlive it.
#pragma once

#include "configs/keymap.hpp"
#include "helpers/jwt_generator.hpp"
#include "helpers/password-digest.hpp"
#include "middleware/access.hpp"
#include "models/login-model.hpp"
#include "models/tallies.hpp"
#include "store/db.hpp"
#include "store/redis.hpp"
#include "web/app.hpp"

namespace controllers {

// POST /api/login: checks the credentials and answers a signed access token.
// Under enforce, failed sign-ins are counted (controllers/login-limit, in
// `cache`), an unknown or disabled account is answered as a wrong password
// is, and the token carries its password's fingerprint.
web::Handler CheckLogin(db::Pool& database, models::LoginQueues& logins,
                        const helpers::PasswordHasher& passwords, const configs::Keymap& keymap,
                        const helpers::TokenSettings& token, const middleware::Access& access,
                        redis::Cache& cache, models::Tallies& tallies);

}  // namespace controllers
