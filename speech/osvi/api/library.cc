// libosvi.so: the JNI entry points of the six Java classes are linked in
// whole from their folders' libraries, and the base runtime's load-time
// set-up with them; this file holds nothing else.
