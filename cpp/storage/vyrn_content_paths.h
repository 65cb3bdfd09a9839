// Path rules of stored content: how artifact locators are normalised, and whether a path lies inside a managed
// root. Containment compares case-sensitively, as the file system does: a locator differing from the root only in
// letter case names another directory. Both "/" and "\" count as separators in locators; our identifiers never
// contain a backslash.
#pragma once

#include <QString>

// Trimmed, separators made "/", leading "/" removed, "." and ".." segments resolved, no trailing "/". Leading ".."
// segments survive so that the containment test rejects them; "." becomes empty.
QString normalizeRelativePath(const QString& text);
// Empty when the trimmed text is empty; otherwise the (untrimmed) text with separators made "/" and cleaned.
QString cleanPathText(const QString& text);
// The absolute form (relative paths are taken against the current directory), cleaned; empty for blank input.
QString absoluteCleanPath(const QString& path);
// The path starts with the root followed by "/" (a root already ending in "/" is taken as it is).
bool isPathUnderRoot(const QString& path, const QString& root);
// Textually under the root (never the root itself); when both exist, also after following symbolic links.
bool isPathInsideRoot(const QString& candidate, const QString& root);
// The candidate's path relative to the root, normalised, when it is inside the root; otherwise empty.
QString relativePathInsideRoot(const QString& candidate, const QString& root);
// The locator digest of an artifact from its columns: the lower-case hexadecimal SHA-256 of its type, normalised
// relative path, cleaned external path, volume role and physical accounting, joined by line feeds.
QString artifactLocatorDigestOf(const QString& type, const QString& relativePath, const QString& externalPath,
                                const QString& volumeRole, const QString& accounting);
