// Compiles the shared precompiled headers for libraries; nothing links code from here.
