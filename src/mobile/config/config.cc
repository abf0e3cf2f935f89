/*
 * Holds the process-wide settings object and fills its key-store password from the environment; a
 * failed load leaves the password already stored unchanged.
 */
#include "mobile/config/config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace mobile::config {

Settings& Default() {
  // Built on first use, so the header's references can bind to it during static initialisation of
  // any source file.
  static Settings s;
  return s;
}

utils::Error LoadPassWord(Settings& s) {
  std::string pwd;
  if (const char* v = std::getenv(PasswordEnv); v != nullptr && *v != '\0') {
    pwd = v;
  } else if (const char* f = std::getenv(PasswordFileEnv); f != nullptr && *f != '\0') {
    std::ifstream in(f, std::ios::binary);
    if (!in) return utils::Error(ERROR_password_file_unreadable);
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return utils::Error(ERROR_password_file_unreadable);
    pwd = ss.str();
    // Line feed first, then carriage return: "pw\r\n" gives "pw", but "pw\n\n" keeps one line
    // feed.
    if (!pwd.empty() && pwd.back() == '\n') pwd.pop_back();
    if (!pwd.empty() && pwd.back() == '\r') pwd.pop_back();
  } else {
    return utils::Error(ERROR_password_not_supplied);
  }
  if (pwd.empty()) return utils::Error(ERROR_password_empty);
  s.PassWord.Set(std::move(pwd));
  return {};
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

}  // namespace mobile::config
