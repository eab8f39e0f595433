// Error kinds of the ICE agent's internal operations. The C interface turns them into KelpError
// codes; their names are what the debug output shows.
#pragma once

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace kelp_ice {

enum class ErrorKind {
    Failed,
    AlreadyExists,
    AlreadyInProgress,
    NotInProgress,
    ResourceNotFound,
    Malformed,
    WrongImplementation,
    ConnectionClosed,
    StunParse,
    StunWrite,
    CandidateParse,
    ProtocolViolation,
};

std::string_view error_kind_name(ErrorKind kind);

struct AgentError {
    ErrorKind kind;
    std::string detail;  // the wrapped parse or write error, empty otherwise

    // "Failed", or "StunParse(<detail>)" when a detail is carried.
    std::string to_string() const;
};

template <typename T>
using AgentResult = support::Result<T, AgentError>;

}  // namespace kelp_ice
