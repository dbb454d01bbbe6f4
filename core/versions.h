// What the program knows about a versions document (versions.json, the update
// service's offer): the members that decide whether a release is new.
#pragma once

#include <array>

namespace qvt {

// The members the restart decision compares, in the order it compares them: the
// app versions, the infrastructure and client versions, then the update type. A hold
// is on exactly these, plan shows them first, and monitoring keeps them. Every one
// but `update_type` must be in an installed versions document for a run to decide.
inline constexpr std::array<const char*, 6> COMPARED_VERSION_MEMBERS = {
    "BET", "FET", "DVT", "infrastructure_version", "update_client_version", "update_type"};

}  // namespace qvt
