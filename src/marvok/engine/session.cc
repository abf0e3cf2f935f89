/*
 * Turns the return addresses of the current call stack into readable function names through the
 * dynamic symbol table and logs them.
 */
#include "marvok/engine/session.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <string>

#include "marvok/engine/log.h"
#include "utils/go.h"

namespace marvok::engine {

void PrintPanicStack() {
  utils::PrintPanicStack();
  void* frames[11];
  int n = ::backtrace(frames, 11);
  // Frame 0 is the guard itself; the next ten are its callers.
  for (int i = 1, shown = 0; i < n && shown < 10; ++i) {
    Dl_info info{};
    // A skipped frame uses up no number, so `shown` stays consecutive.
    if (::dladdr(frames[i], &info) == 0 || !info.dli_sname) continue;
    int status = 0;
    char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string func = (status == 0 && dem) ? dem : info.dli_sname;
    // `__cxa_demangle` returns malloc'd memory; `func` already holds its own copy.
    std::free(dem);
    // `dladdr` gives no line numbers, hence the constant 0.
    MLOG_E("%d frame :[func:%s,file:%s,line:%d]\n", shown, func.c_str(),
           info.dli_fname ? info.dli_fname : "?", 0);
    ++shown;
  }
}

}  // namespace marvok::engine
