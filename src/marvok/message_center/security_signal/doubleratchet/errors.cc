#include "marvok/message_center/security_signal/doubleratchet/errors.h"

namespace marvok::message_center::security_signal::doubleratchet {

std::string Format(std::string_view fmt, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size() && (fmt[i + 1] == 's' || fmt[i + 1] == 'd') &&
        next != args.end()) {
      out.append(next->data(), next->size());
      ++next;
      ++i;
      continue;
    }
    out.push_back(fmt[i]);
  }
  return out;
}

}  // namespace marvok::message_center::security_signal::doubleratchet
