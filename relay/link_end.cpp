// How a link's end is made known: its reason noted for the audit trail, then
// its link_ended raised for the supervisor, in that order, so that the
// supervisor never tears down a link whose reason is still unwritten.
#include "relay/link.h"

Link console_link_record = {};

void raise_link_end(Link& link, LinkEnd reason, int error) {
    note_link_end(link.trail, reason, error);
    SetEvent(link.link_ended);
}

void raise_link_end(LinkEnd reason, int error) { raise_link_end(console_link_record, reason, error); }

void note_console_link_end(LinkEnd reason, int error) { note_link_end(console_link_record.trail, reason, error); }
