// Handlers of the sign-in routes.
#pragma once

#include "web/context.hpp"

namespace controllers {

// POST /api/login: checks the credentials and answers a signed access token.
void CheckLogin(web::Context& c);

// POST /api/valid (behind the token guard): tells the front end its token is good.
void Home(web::Context& c);

}  // namespace controllers
