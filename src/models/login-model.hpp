// The login's database side: credential check and login stamp in tbl_admin.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/password-digest.hpp"
#include "models/reads-by-name.hpp"
#include "store/db.hpp"

namespace models {

// The sign-ins waiting on the database: digest reads, shared by name, and
// stamps waiting for their batch (login-model.cpp says how they are written).
// main holds the one in use; no thread of its own.
struct LoginQueues {
  struct Stamp;
  ReadsByName reads;
  std::mutex mu;  // of the stamps
  std::vector<Stamp*> stamps;
  bool writing = false;  // a batch of stamps is being written
};

// What a sign-in's check found, when the store answered.
struct SignIn {
  bool accepted = false;
  // Set only when the database has no readable active account of that name.
  std::optional<std::string> error;
  std::string digest;  // the stored password digest, when accepted
};

// Checks the password against the active account's digest with `hasher`
// (without an account, against its stand-in, so that both take the time of a
// check) and, when it holds, replaces a digest older than the hasher's form
// while the row still holds the one checked, then stamps lastlogin,
// ipaddress, timezone, updateadmin and updatedateadmin. `upgraded` is called
// once a replacement is committed (even when a later step fails): whatever
// holds the old digest's fingerprint is out of date. A failure of the read
// (other than a refusal), of the hashing, of the replacement or of the stamp
// is the outcome.
store::Result<SignIn> Login_Model(db::Pool& pool, LoginQueues& queues,
                                  const helpers::PasswordHasher& hasher, std::string_view username,
                                  std::string_view password, std::string_view ipaddress,
                                  std::string_view timezone,
                                  const std::function<void()>& upgraded = {});

}  // namespace models
