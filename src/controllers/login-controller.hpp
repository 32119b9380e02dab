// Handlers of the sign-in routes, built with the parts they use; `d` must
// outlive them.
#pragma once

#include "controllers/deps.hpp"
#include "web/app.hpp"

namespace controllers {

// POST /api/login: checks the credentials and answers a signed access token.
// Under enforce, failed sign-ins are counted (controllers/login-limit), an
// unknown or disabled account is answered as a wrong password is, and the
// token carries its password's fingerprint.
web::Handler CheckLogin(const Deps& d);

// POST /api/valid (behind the token guard): tells the front end its token is good.
web::Handler Home(const Deps& d);
// Its local answer under enforce: the access facts read without blocking, so
// that the guard and Home run on the I/O thread.
web::LocalAnswer HomeLocal(const Deps& d);

// POST /api/me (behind the token guard, no key): the caller's user name,
// group and rule keys, so that the console shows only what the account may
// use. Under open every key.
web::Handler Me(const Deps& d);

}  // namespace controllers
