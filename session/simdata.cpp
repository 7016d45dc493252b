#include "session/simdata.h"

#include "generated/version.h"

#include <cstdio>

namespace psi {

std::string SimulatedParticipant(std::uint64_t seed)
{
    return "sim" + std::to_string(seed);
}

std::string WriteSimulatedRun(const SimulatedDataTarget& target, const Observer& obs, std::uint64_t seed,
                              const SeriesOrderArray& order, const std::vector<AnsweredTrial>& answers,
                              std::time_t start, const Procedure& procedure, int trialsRun)
{
    StoredSessionInfo info;
    info.version = PSI3_VERSION;
    info.started = IsoLocalTime(start);
    info.participant = SimulatedParticipant(seed);
    info.session = target.session;
    info.order = order;
    info.procedure = procedure;
    info.procedureSha256 = ProcedureSha256(procedure);
    info.geometry = target.geometry;
    // As a session seeds it: from the procedure, else from the run.
    if (procedure.positionJitterPx > 0)
        info.jitterSeed = procedure.seed ? *procedure.seed : seed;
    info.simulated = SimulatedObserver{double(obs.mean), double(obs.sigma), double(obs.crtrn), double(obs.lapse),
                                       seed};
    // All three files or none: a run killed part-way leaves nothing that
    // the program would offer to resume or a tool would read as a run.
    return WriteWholeSession(target.dir, info, [&](TrialDataWriter& writer) {
        for (const AnsweredTrial& a : answers) {
            TrialRow row;
            row.answer = a;
            row.responseMs = 0;
            row.standardMs = kSimulatedLineMs;
            row.comparisonMs = kSimulatedLineMs;
            row.time = IsoLocalTime(start + std::time_t(a.trial) * kSimulatedSecondsPerTrial);
            writer.Append(row);  // the visual angle comes from the geometry
        }
        writer.MarkComplete({}, trialsRun);
    });
}

} // namespace psi
