// Reading a `task_file_crypto` row into its metadata, shared by the readers that select its columns in the order
// below (a single record, or every record of a task in one join).
#pragma once

#include "crypto/vyrn_crypto_file_meta.h"

#include <QString>

class VyrnPointRead;

// Reads the 21 columns that start at `first`, in this order: provider, mode, algorithm, frame_size, plain_sha256,
// cipher_sha256, wrap_iv, wrapped_key, wrapped_key_mac, preferred_provider, actual_provider, fallback_provider,
// fallback_reason, provider_status, local_wrap_node_id, xqm_key_id, xqm_envelope_json, provider_node_id,
// provider_task_id, provider_file_id, cipher_rel_path. NULL columns take their defaults (preferred and actual
// provider the provider, fallback "yvok"); an envelope that does not parse as an object reads as {}.
void readCryptoMetaRow(const VyrnPointRead& q, int first, VyrnCryptoFileMeta* meta, QString* cipherRelPath);
