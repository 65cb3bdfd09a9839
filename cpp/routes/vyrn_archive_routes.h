// The archive policy and record routes, bound in the file-metadata route group: policy read and update, record
// search and retry (body optional, GET and POST).
#pragma once

struct VyrnConfig;

// A second registration of the same owner does nothing.
void registerArchiveRoutes(const VyrnConfig& config);
