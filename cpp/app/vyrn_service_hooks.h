// The calls lower areas make into higher ones, installed once at start-up before anything serves: the extract
// code verification the task download authorization runs (the library keeps the codes), the plain content an
// object storage delivery sends (the task road prepares it) and the peer directory a send to a peer's user asks
// (the administration asks it over the node channel).
#pragma once

void installVyrnServiceHooks();
