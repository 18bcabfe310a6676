// The _quorvel extension module, initialized in several phases: PyInit__quorvel only hands
// over the static definition, and its one execution step fills each new module object in a
// fixed order (exception classes, the five classes, open, __version__). Class objects are
// process-wide, so a re-import adds the same ones. Importing starts no thread, opens no file.
#include <string>
#include <string_view>

#include "python/binding.h"
#include "python/cancellation_token.h"
#include "python/config.h"
#include "python/cursor.h"
#include "python/database.h"
#include "python/exceptions.h"
#include "python/native_call.h"
#include "python/session.h"

namespace quorvel::python {
namespace {

constexpr std::string_view kPackageVersion = "0.1.0-alpha.4";

// The PEP 440 form of a package version: the first pattern (in this order, not by position)
// that occurs is replaced once, at its first occurrence.
constexpr std::string pep440_version(std::string_view version) {
  constexpr std::string_view kPatterns[][2] = {{"-alpha.", "a"}, {"-beta.", "b"}, {"-rc.", "rc"}};
  for (const auto& [pattern, replacement] : kPatterns) {
    const std::size_t at = version.find(pattern);
    if (at == std::string_view::npos) continue;
    std::string converted(version.substr(0, at));
    converted.append(replacement).append(version.substr(at + pattern.size()));
    return converted;
  }
  return std::string(version);
}

static_assert(pep440_version("0.1.0-alpha.4") == "0.1.0a4");
static_assert(pep440_version("1.2.0-beta.1") == "1.2.0b1");
static_assert(pep440_version("2.0.0-rc.3") == "2.0.0rc3");
static_assert(pep440_version("1.0.0") == "1.0.0");
static_assert(pep440_version("1.0.0-beta.1-alpha.2") == "1.0.0-beta.1a2");
static_assert(pep440_version("1.0.0-alpha.1-alpha.2") == "1.0.0a1-alpha.2");

bool add_version(PyObject* module) {
  const std::string version = pep440_version(kPackageVersion);
  PyRef text(PyUnicode_FromStringAndSize(version.data(), static_cast<Py_ssize_t>(version.size())));
  return text && export_to_module(module, "__version__", text.get());
}

bool register_module_contents(PyObject* module) {
  return register_exceptions(module) && setup_cancellation_token_class(module) &&
         setup_config_class(module) && setup_cursor_class(module) &&
         setup_database_class(module) && setup_session_class(module) &&
         setup_open_function(module) && add_version(module);
}

int module_exec(PyObject* module) {
  return guard_entry([&]() -> int {
    if (!PyModule_Check(module)) {
      PyErr_SetString(PyExc_TypeError, "_quorvel can only initialize a module object");
      return -1;
    }
    return register_module_contents(module) ? 0 : -1;
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_quorvel",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quorvel::python

PyMODINIT_FUNC PyInit__quorvel() {
  return PyModuleDef_Init(&quorvel::python::module_definition);
}
