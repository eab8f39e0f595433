/*
 * Turns an agent error into text for debug output: the fixed name of its kind, followed by the
 * wrapped error's detail in parentheses when there is one.
 */
#include "error.hpp"

namespace kelp_ice {

std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Failed:
            return "Failed";
        case ErrorKind::AlreadyExists:
            return "AlreadyExists";
        case ErrorKind::AlreadyInProgress:
            return "AlreadyInProgress";
        case ErrorKind::NotInProgress:
            return "NotInProgress";
        case ErrorKind::ResourceNotFound:
            return "ResourceNotFound";
        case ErrorKind::Malformed:
            return "Malformed";
        case ErrorKind::WrongImplementation:
            return "WrongImplementation";
        case ErrorKind::ConnectionClosed:
            return "ConnectionClosed";
        case ErrorKind::StunParse:
            return "StunParse";
        case ErrorKind::StunWrite:
            return "StunWrite";
        case ErrorKind::CandidateParse:
            return "CandidateParse";
        case ErrorKind::ProtocolViolation:
            return "ProtocolViolation";
    }
    // A value outside the enumerators reads as a plain failure, so callers get a usable name in
    // that case too.
    return "Failed";
}

// An empty detail adds no parentheses, so StunWrite alone gives "StunWrite".
std::string AgentError::to_string() const {
    std::string out(error_kind_name(kind));
    if (!detail.empty()) out += "(" + detail + ")";
    return out;
}

}  // namespace kelp_ice
