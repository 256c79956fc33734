/*
 * One process-wide MapperTimings with its defaults, read by GetMapperTimings and replaced by
 * SetMapperTimingsForTest.
 */
#include "mapper/core/mapper_timings.h"

namespace {
MapperTimings gTimings;
}  // namespace

const MapperTimings& GetMapperTimings() { return gTimings; }

void SetMapperTimingsForTest(const MapperTimings& timings) { gTimings = timings; }
