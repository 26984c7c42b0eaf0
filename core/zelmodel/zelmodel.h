#pragma once
// zelmodel: the reader of .zelmodel containers.
//
//   // bytes: the whole file, 64-byte aligned (a mapping or a caller buffer),
//   // alive and unchanged for as long as the model and its networks live.
//   zelmodel::Result<zelmodel::Model> loaded = zelmodel::Model::from_slice(bytes);
//   if (!loaded) {
//     const zelmodel::error::Error& e = loaded.error();   // e.kind: Misaligned, Decode, ...
//     log(zelmodel::error::to_string(e));
//     return;
//   }
//   const zelmodel::Model& model = *loaded;
//   model.id();                                   // "dfn3-48k"
//   model.memory_requirements().heap_bytes;       // arena sizes of the network
//   model.metadata().kind();                      // MetadataKind::Enhancement, ...
//   model.metadata().optimal_block_size(16000);   // hop at the caller's rate
//   if (const auto* r = model.network().get<zelmodel::DeepFilterNetConfigAndParams>()) {
//     // r->config by value, r->params by reference into the network constructor;
//     // every Tensor in them is a borrowed view into `bytes`.
//   }
//
// Headers: model.h (Model, the file layout), metadata.h (MemoryRequirements,
// StftConfig, ModelMetadata and its helpers), network.h (NetworkKind,
// ModelNetwork), network_records.h and layer_records.h (the parameter
// records), error.h and result.h (errors as values), duration.h, crc32.h.
// Record decoders for single records: container/deserialization/records.h.

#include "zelmodel/error.h"
#include "zelmodel/layer_records.h"
#include "zelmodel/metadata.h"
#include "zelmodel/model.h"
#include "zelmodel/network.h"
#include "zelmodel/network_records.h"
#include "zelmodel/result.h"
