"""Lab peers: the application, application gateway and global gateway that the engine talks to in
the lab and in end-to-end tests. They are written from the byte formats alone, so that a byte the
engine gets wrong shows up as a refused connection or a dropped datagram with a logged reason."""
