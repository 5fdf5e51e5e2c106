"""Text renderings of states and Bloch spheres."""
