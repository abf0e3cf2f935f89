// Keeps a package library non-empty while its folder has no sources yet.
