// How a link's end is made known: its reason noted for the audit trail, then
// link_ended raised for the supervisor, in that order, so that the
// supervisor never tears down a link whose reason is still unwritten.
#include "relay/relay.h"

void raise_link_end(LinkEnd reason, int error) {
    note_link_end(reason, error);
    SetEvent(relay_signals.link_ended);
}
