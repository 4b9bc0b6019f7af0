// The extension module _quorixproto: one class, QuorixProtoClient, and the translation of
// native exceptions into Python's RuntimeError (the subclasses of quorixproto.errors, once the
// package has registered them).
#include <exception>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <string_view>

#include <fmt/format.h>

#include "binding/PyQuorixClient.h"
#include "common/QuorixException.h"
#include "net/quorix_proto_results/QueryResult.h"

namespace nb = nanobind;
using namespace nb::literals;
using pybindings::PyQuorixClient;
using pybindings::ServerErrorException;

namespace {

// The error classes the quorixproto package registers when it is imported
// (QuorixProtoClient._register_error_classes). Strong references, never released: they live as
// long as the interpreter.
struct ErrorClasses {
    PyObject* base;         // QuorixError
    PyObject* server;       // ServerError
    PyObject* connection;   // QuorixConnectionError
    PyObject* timeout;      // QuorixTimeoutError
    PyObject* cancelled;    // QueryCancelled
    PyObject* protocol;     // ProtocolError
    PyObject* tooLarge;     // ResultTooLargeError
    PyObject* invalidText;  // InvalidTextError
    PyObject* httpStatus;   // HttpStatusError
    PyObject* tls;          // QuorixTLSError
};

// Read and written with the GIL held. nullptr until the package registers its classes: the
// extension used on its own raises plain RuntimeError.
const ErrorClasses* registeredErrorClasses = nullptr;

const ErrorClasses* errorClasses() { return registeredErrorClasses; }

// Registers the classes raised for native errors; each must be a subclass of RuntimeError
// (TypeError otherwise, nothing registered). A later registration replaces an earlier one.
void registerErrorClasses(nb::type_object base, nb::type_object server,
                          nb::type_object connection, nb::type_object timeout,
                          nb::type_object cancelled, nb::type_object protocol,
                          nb::type_object resultTooLarge, nb::type_object invalidText,
                          nb::type_object httpStatus, nb::type_object tls) {
    const nb::type_object* all[] = {&base,     &server,         &connection,  &timeout,
                                    &cancelled, &protocol,      &resultTooLarge, &invalidText,
                                    &httpStatus, &tls};
    for (const nb::type_object* cls : all) {
        if (!PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls->ptr()),
                              reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError))) {
            throw nb::type_error(fmt::format("Error class {} is not a subclass of RuntimeError",
                                             nb::type_name(*cls).c_str())
                                     .c_str());
        }
    }
    // Kept for good, as the interpreter keeps the classes; one that is replaced stays too
    // (another thread may be raising it).
    registeredErrorClasses = new ErrorClasses {
        base.release().ptr(),     server.release().ptr(),         connection.release().ptr(),
        timeout.release().ptr(),  cancelled.release().ptr(),      protocol.release().ptr(),
        resultTooLarge.release().ptr(), invalidText.release().ptr(), httpStatus.release().ptr(),
        tls.release().ptr()};
}

PyObject* classOfKind(const ErrorClasses& classes, ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Connection:
            return classes.connection;
        case ErrorKind::Timeout:
            return classes.timeout;
        case ErrorKind::Cancelled:
            return classes.cancelled;
        case ErrorKind::Tls:
            return classes.tls;
        case ErrorKind::Protocol:
            return classes.protocol;
        case ErrorKind::ResultTooLarge:
            return classes.tooLarge;
        case ErrorKind::InvalidText:
            return classes.invalidText;
        case ErrorKind::General:
            break;
    }
    return classes.base;
}

// Texts from the server may be any bytes: invalid UTF-8 becomes U+FFFD rather than hiding the
// error behind a decoding error.
PyObject* decodedText(std::string_view text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// Sets `error` (a new reference, or nullptr when it could not be built) as the pending Python
// error; falls back to RuntimeError(message).
void setPendingError(PyObject* error, std::string_view message) {
    if (error != nullptr) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
        Py_DECREF(error);
        return;
    }
    PyErr_Clear();
    PyObject* text = decodedText(message);
    if (text == nullptr) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "(undecodable error message)");
        return;
    }
    PyErr_SetObject(PyExc_RuntimeError, text);
    Py_DECREF(text);
}

// Raises cls(message).
void raiseError(PyObject* cls, std::string_view message) {
    PyObject* text = decodedText(message);
    PyObject* error = text != nullptr ? PyObject_CallFunctionObjArgs(cls, text, nullptr) : nullptr;
    Py_XDECREF(text);
    setPendingError(error, message);
}

// Raises ServerError(message, status, status_name, server_message).
void raiseServerError(PyObject* cls, const ServerErrorException& e) {
    const std::string_view name =
        net::proto::getErrorStatusName(static_cast<net::proto::QueryStatus>(e.status()));
    // "N" hands each new reference over; a nullptr among them (a failed decode) fails the call.
    PyObject* error = PyObject_CallFunction(
        cls, "NiNN", decodedText(e.what()), static_cast<int>(e.status()),
        PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())),
        decodedText(e.serverMessage()));
    setPendingError(error, e.what());
}

}  // namespace

// A UnicodeDecodeError that making the result raised (a string or name from the server that is
// not valid UTF-8) becomes InvalidTextError(message, object, start, end, reason) with the same
// text, set as the pending error. Returns false, setting nothing, when that cannot be done.
bool pybindings::setInvalidTextError(nb::python_error& error) {
    const ErrorClasses* classes = errorClasses();
    if (classes == nullptr || !error.matches(PyExc_UnicodeDecodeError)) {
        return false;
    }
    nb::handle original = error.value();
    PyObject* converted = PyObject_CallFunction(
        classes->invalidText, "NNNNN", PyObject_Str(original.ptr()),
        PyObject_GetAttrString(original.ptr(), "object"),
        PyObject_GetAttrString(original.ptr(), "start"),
        PyObject_GetAttrString(original.ptr(), "end"),
        PyObject_GetAttrString(original.ptr(), "reason"));
    if (converted == nullptr) {
        PyErr_Clear();
        return false;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(converted)), converted);
    Py_DECREF(converted);
    return true;
}

namespace {

// Raises HttpStatusError(message, status, reason, retry_after).
void raiseHttpStatusError(PyObject* cls, const HttpStatusException& e) {
    PyObject* status = PyLong_FromString(e.statusCode().c_str(), nullptr, 10);
    PyObject* retryAfter = Py_None;
    if (e.retryAfter()) {
        retryAfter = decodedText(*e.retryAfter());
    } else {
        Py_INCREF(Py_None);
    }
    PyObject* error = PyObject_CallFunction(cls, "NNNN", decodedText(e.what()), status,
                                            decodedText(e.reason()), retryAfter);
    setPendingError(error, e.what());
}

// Consulted before nanobind's own translation. nanobind's built-in exception types (TypeError,
// ValueError and friends raised by the binding layer) keep their own mapping; every other
// standard exception, ours included, reaches Python as a RuntimeError with the same message:
// the class of quorixproto.errors that names its cause.
void translateNativeException(const std::exception_ptr& error, void*) {
    try {
        std::rethrow_exception(error);
    } catch (const nb::builtin_exception&) {
        throw;
    } catch (const ServerErrorException& e) {
        const ErrorClasses* classes = errorClasses();
        if (classes != nullptr) {
            raiseServerError(classes->server, e);
        } else {
            raiseError(PyExc_RuntimeError, e.what());
        }
    } catch (const HttpStatusException& e) {
        const ErrorClasses* classes = errorClasses();
        if (classes != nullptr) {
            raiseHttpStatusError(classes->httpStatus, e);
        } else {
            raiseError(PyExc_RuntimeError, e.what());
        }
    } catch (const QuorixException& e) {
        const ErrorClasses* classes = errorClasses();
        raiseError(classes ? classOfKind(*classes, e.kind()) : PyExc_RuntimeError, e.what());
    } catch (const std::invalid_argument& e) {
        // A setting the caller gave that cannot be used (a TLS file that cannot be read).
        raiseError(PyExc_ValueError, e.what());
    } catch (const std::exception& e) {
        const ErrorClasses* classes = errorClasses();
        raiseError(classes ? classes->base : PyExc_RuntimeError, e.what());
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
        .def("query", [](PyQuorixClient& client, const std::string& cypher) {
            return client.query(cypher);
        }, "cypher"_a)
        .def("_query", &PyQuorixClient::query, "cypher"_a, "progress"_a.none() = nb::none(),
             "progress_interval"_a = PyQuorixClient::DEFAULT_PROGRESS_INTERVAL)
        .def("set_timeout", &PyQuorixClient::setTimeout, "seconds"_a.none())
        .def("set_connect_timeout", &PyQuorixClient::setConnectTimeout, "seconds"_a.none())
        .def("set_query_deadline", &PyQuorixClient::setQueryDeadline, "seconds"_a.none())
        .def("cancel", &PyQuorixClient::cancel)
        .def("set_max_result_bytes", &PyQuorixClient::setMaxResultBytes, "max_bytes"_a.none())
        .def("_query_arrow", &PyQuorixClient::queryArrow, "cypher"_a, "mixed_lists"_a = "struct",
             "progress"_a.none() = nb::none(),
             "progress_interval"_a = PyQuorixClient::DEFAULT_PROGRESS_INTERVAL)
        .def("_query_arrow_sharing", &PyQuorixClient::queryArrowSharing, "cypher"_a,
             "mixed_lists"_a, "shared_limit"_a, "progress"_a.none() = nb::none(),
             "progress_interval"_a = PyQuorixClient::DEFAULT_PROGRESS_INTERVAL)
        .def_static("_shared_result_limit", &PyQuorixClient::sharedResultLimit, "max_bytes"_a)
        .def_static("_arrow_c_stream", &PyQuorixClient::arrowStreamOf, "batches"_a)
        .def_static("_arrow_c_schema", &PyQuorixClient::arrowSchemaOf, "batches"_a)
        .def("_query_stream", &PyQuorixClient::queryStream, "cypher"_a,
             "mixed_lists"_a = "struct", "progress"_a.none() = nb::none(),
             "progress_interval"_a = PyQuorixClient::DEFAULT_PROGRESS_INTERVAL)
        .def("set_tls", &PyQuorixClient::setTls, "enabled"_a)
        .def("set_tls_verify", &PyQuorixClient::setTlsVerify, "enabled"_a)
        .def("set_tls_ca_file", &PyQuorixClient::setTlsCaFile, "path"_a.none())
        .def("set_tls_ca_dir", &PyQuorixClient::setTlsCaDir, "path"_a.none())
        .def("set_tls_client_certificate", &PyQuorixClient::setTlsClientCertificate,
             "cert_file"_a.none(), "key_file"_a.none())
        .def("set_tls_server_name", &PyQuorixClient::setTlsServerName, "name"_a.none())
        // What the setters last took (the package's Python face reads them; never wait)
        .def("_remote_port", &PyQuorixClient::port)
        .def("_graph_name", &PyQuorixClient::graphName)
        .def("_has_auth_token", &PyQuorixClient::hasAuthToken)
        .def("_query_deadline", &PyQuorixClient::queryDeadline)
        .def("_tls_settings", &PyQuorixClient::tlsSettings)
        .def("_last_query_transfer", &PyQuorixClient::lastQueryTransfer)
        .def("_check_idle_connection", &PyQuorixClient::checkIdleConnection)
        // A query whose waits the asyncio client makes on its event loop
        .def("_start_query", &PyQuorixClient::startQuery, "cypher"_a)
        .def("_read_available", &PyQuorixClient::readAvailable, "limit"_a)
        .def("_finish_query", &PyQuorixClient::finishQuery, "hand_over"_a = false,
             "progress"_a.none() = nb::none(),
             "progress_interval"_a = PyQuorixClient::DEFAULT_PROGRESS_INTERVAL)
        .def("_finish_query_arrow", &PyQuorixClient::finishQueryArrow, "mixed_lists"_a = "struct",
             "progress"_a.none() = nb::none(),
             "progress_interval"_a = PyQuorixClient::DEFAULT_PROGRESS_INTERVAL)
        .def("_cancel_descriptor", &PyQuorixClient::cancelDescriptor)
        .def_static("_stream_next", &PyQuorixClient::streamNext, "stream"_a)
        .def_static("_stream_close", &PyQuorixClient::streamClose, "stream"_a)
        .def_static("_stream_state", &PyQuorixClient::streamState, "stream"_a)
        .def_static("_stream_arrow", &PyQuorixClient::streamArrow, "stream"_a)
        .def_static("_register_error_classes", &registerErrorClasses, "base"_a, "server"_a,
                    "connection"_a, "timeout"_a, "cancelled"_a, "protocol"_a,
                    "result_too_large"_a, "invalid_text"_a, "http_status"_a, "tls"_a);

    nb::register_exception_translator(translateNativeException);
}
