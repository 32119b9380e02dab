// Handlers of the sign-in routes.
#pragma once

#include "middleware/access.hpp"
#include "web/app.hpp"
#include "web/context.hpp"

namespace controllers {

// POST /api/login: checks the credentials and answers a signed access token.
// Under enforce, failed sign-ins are counted (controllers/login-limit), an
// unknown or disabled account is answered as a wrong password is, and the
// token carries its password's fingerprint. `access` must outlive it.
web::Handler CheckLogin(const middleware::Access& access);

// POST /api/valid (behind the token guard): tells the front end its token is good.
void Home(web::Context& c);
// Its local answer under enforce: the access facts read without blocking, so
// that the guard and Home run on the I/O thread.
void HomeLocal(const middleware::Access& access, web::Context& c, web::Done done);

}  // namespace controllers
