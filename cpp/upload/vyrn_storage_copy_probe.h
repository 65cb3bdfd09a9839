// The streamed file copy that file finalization uses for single-chunk files, and the start-up probe
// that proves the data root can hold a copied file. The probe works only inside a folder of its own attempt in
// "<dataRoot>/.reflink_probe" and removes it again, whatever the copy gave; the shared folder goes once no other
// attempt (another server starting on the same data root) is in it.
#pragma once

#include <QString>

struct VyrnConfig;

// Copies source into destination (in the kernel where it can, else through one 1 MiB buffer). The destination is
// written through a save file (temporary beside it, renamed over it), so a failed copy leaves no destination
// file; an existing destination is removed first. durable syncs the data before the rename; a caller that will
// replace the file anyway (a final file that is encrypted and deleted) may skip that. err must be given: cleared
// on success, else one of "copy_open_src_failed:%1", "copy_read_failed:%1" (source path),
// "copy_open_dst_failed:%1", "copy_write_failed:%1", "copy_commit_failed:%1" (destination path).
bool copyFileContents(const QString& sourcePath, const QString& destinationPath, QString* err, bool durable = true);

// Creates the data root when missing ("data_root_create_failed:%1"), the attempt's probe directory
// ".reflink_probe/<attempt>" ("reflink_probe_dir_failed:%1"), writes "probe" into its file "src"
// ("reflink_probe_src_failed:%1") and copies it to "dst" with copyFileContents; the copy's error, or
// "storage_copy_not_supported" when it gave none. err may be null. The first form names its attempt at random.
bool probeStorageCopySupport(const VyrnConfig& config, QString* err);
bool probeStorageCopySupport(const VyrnConfig& config, const QString& attempt, QString* err);
