#pragma once
// Qt's own messages through the log: its warnings and debug text (the media backend's codec
// listing, a sound server that is not there) are trace lines, shown only when verbose. Its
// critical and fatal messages stay errors.
void routeQtMessagesToLog();
