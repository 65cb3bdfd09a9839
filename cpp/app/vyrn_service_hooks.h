// The calls lower areas make into higher ones, installed once at start-up before anything serves: the extract
// code verification the task download authorization runs (the library keeps the codes) and the plain content an
// object storage delivery sends (the task road prepares it).
#pragma once

void installVyrnServiceHooks();
