// The extension module _quorixproto: one class, QuorixProtoClient, and the translation of
// native exceptions into Python's RuntimeError.
#include <exception>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "common/QuorixException.h"
#include "python/PyQuorixClient.h"

namespace nb = nanobind;
using namespace nb::literals;
using pybindings::PyQuorixClient;

namespace {

// Consulted before nanobind's own translation. nanobind's built-in exception types (TypeError
// and friends raised by the binding layer) keep their own mapping; every other standard
// exception, ours included, reaches Python as RuntimeError with the same message.
void translateNativeException(const std::exception_ptr& error, void*) {
    try {
        std::rethrow_exception(error);
    } catch (const nb::builtin_exception&) {
        throw;
    } catch (const QuorixException& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
}

}  // namespace

NB_MODULE(_quorixproto, m) {
    m.attr("__doc__") = "QuorixDB Binary Protocol Python bindings (nanobind)";

    nb::class_<PyQuorixClient>(m, "QuorixProtoClient")
        .def(nb::init<const std::string&, const std::string&>(), "host"_a, "port"_a)
        .def("connect", &PyQuorixClient::connect)
        .def("disconnect", &PyQuorixClient::disconnect)
        .def("is_connected", &PyQuorixClient::isConnected)
        .def("set_remote_address", &PyQuorixClient::setRemoteAddress, "address"_a)
        .def("set_remote_port", &PyQuorixClient::setRemotePort, "port"_a)
        .def("set_graph_name", &PyQuorixClient::setGraphName, "name"_a)
        .def("set_auth_token", &PyQuorixClient::setAuthToken, "token"_a)
        .def("set_change_id", &PyQuorixClient::setChangeID, "change_id"_a)
        .def("clear_change_id", &PyQuorixClient::clearChangeID)
        .def("set_commit_hash", &PyQuorixClient::setCommitHash, "commit_hash"_a)
        .def("clear_commit_hash", &PyQuorixClient::clearCommitHash)
        .def("query", &PyQuorixClient::query, "cypher"_a);

    nb::register_exception_translator(translateNativeException);
}
