// The login session vornel serves, as logind knows it. Its notices are for that session's
// desktop, so vornel ends with it: nothing of it outlives a logout.
#pragma once

// The session is the one vornel runs in; a copy started outside any (by the user's service
// manager, as the user unit and some desktops' autostart start it) serves the user's primary
// session, the graphical one where there is one. Where logind knows neither (no logind, a
// container), there is nothing to follow and vornel runs as long as it is let.
//
// Where that session is over already (logged out, with some of its processes left: logind's
// "closing") or gone, ends vornel at once with status 0, before it takes any copy's place.
// Else watches it on a thread of its own, asleep until logind changes a session, and ends
// vornel, its notices first, with status 0 the moment the session is over.
void followSession();
