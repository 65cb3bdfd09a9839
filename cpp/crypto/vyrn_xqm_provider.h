// The process-wide key-service provider that drives the key-service client library.
#pragma once

// Releases the key-service provider at process end (the crypto probes call it); leaves it parked
// while a call is still in flight.
void shutdownXqmProvider();
