// libosvi.so: the JNI entry points of the six Java classes are linked in
// whole from their folders' libraries; this file holds nothing else.
