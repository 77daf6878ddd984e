// The stage loads' admission throttle and the workout projection, for the worker and its tests.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "native-app/host/worker.hpp"
#include "native-core/auth/fitness.hpp"

namespace corvane::host {

// Admits a stage load for `key` unless one was admitted less than `interval` ago; an admission
// first forgets entries 300 s old or more, then records `now` for the key.
bool admit_stage_load(std::map<Identity, common::MonoInstant>& admissions, Identity key,
                      common::MonoInstant now, runtime::Duration interval);

// True when no load is in flight, or the one in flight is for another key or generation.
bool stage_load_obsolete(const Identity& key, std::uint64_t generation,
                         const std::optional<StageInFlight>& in_flight);

// The account service's workouts as the stage shows them: local date, "HH:MM–HH:MM".
std::vector<model::Workout> project_workouts(const std::vector<auth::fitness::Workout>& workouts);

}  // namespace corvane::host
