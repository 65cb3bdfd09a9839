// Counts the answers of the road's client operations (chunk acknowledgements, manifest commits) by outcome.
#pragma once

// operation: a literal ("ack", "commit"); status: the HTTP status the operation answered.
void vyrnNoteRoadAnswer(const char* operation, int status);
