// Keeps kl_core a real library until its first module lands.
