# Every std::visit in core/ is one of the visits below, which do the same for every alternative
# (or, for the reader of a model's metadata into the pipeline's record, name each alternative in
# an overload set with no catch-all). A visit that decides by kind goes through match, match_held
# or match_pairs (model_runner/match.h), whose rules the compiler holds it to; a new std::visit
# fails this test until it does, or until it is added here with the reason it needs no handler per
# alternative.
#   cmake -DCORE=<source>/core -P visits.cmake
set(allowed
  "model_runner/match.h|2|the visits of match and match_held (one) and of match_pairs themselves"
  "model_runner/owned_network.h|1|kind_of: every network names its own kind"
  "model_runner/runtime_model.h|2|get and info: every runner is reached through its interface"
  "processor/collection_pipeline.h|1|with_hop: every collected kind collects the hop the same way"
  "processor/pipeline_spec.cpp|1|the metadata reader: one overload per metadata kind, no catch-all"
  "zelmodel/metadata.cpp|4|field reads: a field a kind lacks has one default for all")
file(GLOB_RECURSE sources RELATIVE ${CORE} ${CORE}/*.h ${CORE}/*.cpp)
set(failures "")
foreach(source IN LISTS sources)
  file(READ ${CORE}/${source} text)
  string(REGEX MATCHALL "std::visit[ \n]*\\(" found "${text}")
  list(LENGTH found count)
  set(expected 0)
  foreach(row IN LISTS allowed)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 file)
    if(file STREQUAL source)
      list(GET fields 1 expected)
    endif()
  endforeach()
  if(NOT count EQUAL expected)
    string(APPEND failures "\n  core/${source}: ${count} std::visit, ${expected} allowed")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "visits outside match (model_runner/match.h):${failures}")
endif()
