// How many approval levels a scenario needs when no policy gives any: the send task and the library share record it
// in what they submit, and the approval policies fall back on it.
#pragma once

#include <QString>

// 2 for the cross-node, overseas and object-storage send keys, 3 for the file extract keys, N (1..3) for a key that
// reads as N once every "level" is removed, otherwise 1.
int approvalLevelsForKey(const QString& key);
