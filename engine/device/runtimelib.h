// Functions of a library loaded at run time, for the libraries only one path of a command needs.
#pragma once

#include <dlfcn.h>

namespace qv::dev {

// Points fn at the function name of a library loaded at run time (lib: dlopen's handle, null when
// the library could not be loaded); false when there is none.
template <class F>
bool Resolve(void* lib, F& fn, const char* name) {
    fn = lib ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
    return fn != nullptr;
}

}  // namespace qv::dev
