// The server's one rule for a file name that a caller hands in (a send, a clone, a draft, a library upload, a save
// into the library). Names stored before the rule existed are read and served unchanged; only new writes are held
// to it.
#pragma once

#include <QString>

// The longest accepted name, in bytes of UTF-8: what common file systems allow for one path element.
constexpr int kMaxFileNameBytes = 255;

// True when name is non-empty after trimming, is valid Unicode (no lone surrogate) of at most kMaxFileNameBytes
// bytes of UTF-8, holds no control character (U+0000-U+001F, U+007F-U+009F), no "/" or "\", no line or paragraph
// separator (U+2028, U+2029), no invisible or bidirectional mark, embedding, override or isolate (U+061C,
// U+200B-U+200F, U+202A-U+202E, U+2060-U+2064, U+2066-U+2069, U+FEFF), neither starts nor ends with a blank (any
// Unicode white space) nor ends with a dot, and is not "." or "..", checked on the name and on its NFC form. A caller refuses any other name with "bad_file_name" (400) before it writes anything,
// and stores an accepted name as given.
bool isAcceptableFileName(const QString& name);

// What is wrong with a name, as one English sentence that never repeats the name itself (it may be long or hold
// the very characters refused): empty for an acceptable name. Length is judged after the characters, so a long name
// with a slash in it hears about the slash.
QString fileNameRefusalDetail(const QString& name);

// "bad_file_name", the code every road refuses a name with, unchanged; the detail of the name is kept for this
// thread's next error envelope of that code, which shows it as "detail" (the code stays exactly "bad_file_name", so
// clients, audits and logs that compare it are not affected).
QString refuseFileName(const QString& name);
// The detail kept by the last refuseFileName on this thread, cleared; empty when none is held.
QString takeFileNameRefusalDetail();
